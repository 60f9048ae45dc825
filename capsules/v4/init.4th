The start of the console: run in Hera after the POST. It brings in
the access policy.

Block 2149
\ Init: the console's start.                      v4:init.4th
INCLUDE v4:ACL.4th
ACL-BOOT
DECIMAL
