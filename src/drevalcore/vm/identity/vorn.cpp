// The superuser's identity and session. Genesis markers and superuser drives
// are not read yet: an attached drive opens no session, there is no session
// to end, and no root key is loaded.
#include "vorn.h"

void vorn_on_attach(BlockDevice*, int32_t, const uint8_t*, VM*) {}
void vorn_session_end(VM*, BlockDevice*) {}
BlockDevice* vorn_session_drive() { return nullptr; }
void vorn_root_key_load(VM*) {}
