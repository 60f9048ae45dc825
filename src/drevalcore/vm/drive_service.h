// The USB drive service of the v3 console loops and the user-drive binding.
#pragma once

struct VM;

// Attaches new USB drives and detaches removed ones; run by the console's
// idle step at most once per 100 heartbeat ticks.
void usb_drive_service(VM* vm);
// The name of the attached user, or null.
const char* wirebind_attached_name();
