The L8 learner with every feature on. A personality: born as a VM
(CAPSULE-BIRTH by its index), it forces the learner's arm 63, whose
flags are all set, with L8-TABLE-FORCE and prints the mode. Where this
build has no L8 words it says so and sets nothing.

Block 2325
( init-l8-omni: arm 63 forced, every feature flag on.               )
FIND L8-TABLE-FORCE CONSTANT L8-FORCE-XT
FIND L8-MODE CONSTANT L8-MODE-XT
: L8-SETUP ( -- )
  L8-FORCE-XT 0<> L8-MODE-XT 0<> AND IF
    126 L8-FORCE-XT EXECUTE
    ." init-l8-omni: arm 63 forced, L8 mode " L8-MODE-XT EXECUTE . CR
  ELSE ." init-l8-omni: no L8 learner in this build, nothing set" CR THEN ;
L8-SETUP
