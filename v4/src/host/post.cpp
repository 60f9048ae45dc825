// The v4 POST: no table and no runner in this tree. A POST that cannot run
// has not passed.
#include "host/post.h"

const PostCase* v4_post_table(uint32_t* count) {
  *count = 0;
  return nullptr;
}

int32_t v4_post_run(const PostRunner* runner, const PostCase*, uint32_t) {
  constexpr char text[] = "V4: the POST runner is not available\n";
  if (runner && runner->write) runner->write(runner->user, text, sizeof text - 1);
  return 0;
}
