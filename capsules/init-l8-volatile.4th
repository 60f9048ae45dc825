The L8 learner set up for a volatile load: strongly varying heat. A personality: born as a VM
(CAPSULE-BIRTH by its index), it describes that regime to the learner
with L8-UPDATE (entropy, variation, temporal change, stability, each
Q48.16), applies the mode the learner picks with L8-APPLY and prints
it. Where this build has no L8 words it says so and sets nothing.

Block 2305
( init-l8-volatile: the L8 learner for a volatile load: strongly varying heat. )
FIND L8-UPDATE CONSTANT L8-UPDATE-XT
FIND L8-APPLY CONSTANT L8-APPLY-XT
FIND L8-MODE CONSTANT L8-MODE-XT
: L8-THERE? ( -- f ) L8-UPDATE-XT 0<> L8-APPLY-XT 0<> AND L8-MODE-XT 0<> AND ;
: L8-SETUP ( -- )
  L8-THERE? IF
    32768 52429 19661 13107 L8-UPDATE-XT EXECUTE L8-APPLY-XT EXECUTE
    ." init-l8-volatile: L8 mode " L8-MODE-XT EXECUTE . ." applied" CR
  ELSE ." init-l8-volatile: no L8 learner in this build, nothing set" CR THEN ;
L8-SETUP
