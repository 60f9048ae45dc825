// The USB drive service of the v3 console loops and the user-drive binding.
#pragma once

struct VM;

// Attaches new USB drives and detaches removed ones; run by the console's
// idle step at most once per 100 heartbeat ticks.
void usb_drive_service(VM* vm);
// True while a USB drive waits for Artemis's answer to its attach request.
bool usb_drive_attach_pending();
// The name of the attached user, or null.
const char* wirebind_attached_name();

#if defined(DREVALCORE_HOST)
// Host tests only: forget the drive records of every controller.
void usb_drive_service_reset_for_tests();
#endif
