// USB drive service and user-drive binding. The USB mass-storage attach and the
// identity drives are not built yet: there is nothing to attach and no user.
#include "drevalcore/vm/drive_service.h"

void usb_drive_service(VM*) {}
const char* wirebind_attached_name() { return nullptr; }
