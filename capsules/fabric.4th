The fleet at a glance: how many capsules the image carries and how many
VMs the registry holds, and a listing of every capsule by index with
its flags and length. The capsule words are Hera's; in another VM it
says so.

Block 2220
( fabric: the fleet and the capsule image.                fabric.4th )
S" sdk.4th" EXEC
FIND CAPSULE-COUNT CONSTANT FAB-COUNT-XT
FIND VM-COUNT CONSTANT FAB-VMS-XT
FIND CAPSULE@ CONSTANT FAB-CAP-XT
FIND CAPSULE-FLAGS@ CONSTANT FAB-FLAGS-XT
FIND CAPSULE-LEN@ CONSTANT FAB-LEN-XT
: FAB-THERE? ( -- f )
  FAB-COUNT-XT 0<> FAB-VMS-XT 0<> AND FAB-CAP-XT 0<> AND
  FAB-FLAGS-XT 0<> AND FAB-LEN-XT 0<> AND ;
: FABRIC. ( -- )
  FAB-THERE? IF ." fabric: " FAB-COUNT-XT EXECUTE .N ."  capsules, "
    FAB-VMS-XT EXECUTE .N ."  VM records" CR
  ELSE ." fabric: the capsule words are Hera's, not in this VM" CR THEN ;
Block 2221
( FABRIC-CAPS  --   index, flags and length of every capsule        )
: FAB-ROW ( i -- )
  DUP .N ."  flags 0x" FAB-CAP-XT EXECUTE DUP FAB-FLAGS-XT EXECUTE
  16 .U ."  length " FAB-LEN-XT EXECUTE .N CR ;
: FABRIC-CAPS ( -- )
  FAB-THERE? IF FAB-COUNT-XT EXECUTE 0 ?DO I FAB-ROW LOOP
  ELSE FABRIC. THEN ;
FABRIC.
