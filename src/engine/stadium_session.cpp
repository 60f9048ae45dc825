// Stadium sessions: a fixed table, one record per quota slot, filled in
// registration order and never emptied.
#include "stadium.h"

#include "drevalcore/mm/kheap.h"
#include "drevalcore/rt/rt.h"

namespace {

constinit StadiumSession* table = nullptr;
constinit uint64_t table_size = 0;

}  // namespace

int32_t session_table_init() {
  if (table) return 0;
  uint64_t n = stadium_slot_count();
  if (n == 0) return -1;
  StadiumSession* t = static_cast<StadiumSession*>(kmalloc(n * sizeof(StadiumSession)));
  if (!t) return -1;
  rt::memset(t, 0, n * sizeof(StadiumSession));
  for (uint64_t i = 0; i < n; i++) {
    t[i].identity = vm_id_none();
    t[i].parent = vm_id_none();
  }
  table = t;
  table_size = n;
  return 0;
}

StadiumSession* session_find(VmId id) {
  if (!table || vm_id_is_none(id)) return nullptr;
  for (uint64_t i = 0; i < table_size; i++)
    if (vm_id_equal(table[i].identity, id)) return &table[i];
  return nullptr;
}

StadiumSession* session_register(VmId id, VmId parent, const char* name) {
  // The none id would look like a free record: it cannot hold a session.
  if (!table || vm_id_is_none(id) || session_find(id)) return nullptr;
  StadiumSession* s = nullptr;
  for (uint64_t i = 0; i < table_size && !s; i++)
    if (vm_id_is_none(table[i].identity)) s = &table[i];
  if (!s) return nullptr;
  rt::memset(s, 0, sizeof *s);
  s->identity = id;
  s->parent = parent;
  s->pinned = 0;
  s->cell = -1;
  uint32_t n = 0;
  if (name)
    while (n < STADIUM_SESSION_NAME_MAX && name[n]) {
      s->name[n] = name[n];
      n++;
    }
  s->name[n] = 0;
  return s;
}

void session_set_pinned(VmId id, int32_t flag) {
  StadiumSession* s = session_find(id);
  if (!s) return;
  s->pinned = flag ? 1 : 0;
  // The cell is pinned only while it still holds this identity's patron: a
  // cell that was evicted and reused belongs to someone else now.
  if (s->cell < 0 || stadium_cell_owner_slot(id, s->cell) < 0) return;
  StadiumCell& c = stadium_cells()[s->cell];
  if (flag)
    c.flags = static_cast<uint8_t>(c.flags | STADIUM_CELL_PINNED);
  else
    c.flags = static_cast<uint8_t>(c.flags & ~STADIUM_CELL_PINNED);
}

int32_t session_is_pinned(VmId id) {
  StadiumSession* s = session_find(id);
  return s ? static_cast<int32_t>(s->pinned) : 0;
}
