The design-of-experiments runner over the engine. EXEC-DOE ( seed n -- )
runs n experiments: each seeds the generator from seed and the run's
number, runs a kernel of loops and lookups a random number of times,
and prints one CSV row of what it measured: iterations, the heat the
kernel's words gained, the heat clock's move, and the engine's L8 mode,
inference window and variance where this build has those words ("na"
where it has not). Run it with S" doe.4th" EXEC, then 12345 3 EXEC-DOE.

Block 2240
( doe: the engine's outputs, looked up once.                  doe.4th )
S" sdk.4th" EXEC
FIND L8-MODE CONSTANT DOE-L8-XT
FIND INFER-RUN CONSTANT DOE-INFER-XT
FIND INFER-WINDOW@ CONSTANT DOE-WINDOW-XT
FIND INFER-VARIANCE@ CONSTANT DOE-VARIANCE-XT
( .OUT  xt|0 --   ",value" of the word, or ",na"                   )
: .OUT ( xt|0 -- ) ." ," ?DUP IF EXECUTE .N ELSE ." na" THEN ;
VARIABLE DOE-SEED  VARIABLE DOE-ITER  VARIABLE DOE-H0  VARIABLE DOE-C0
: DOE-LEAF ( n -- n' ) DUP 1+ * 65535 AND ;
: DOE-KERNEL ( -- ) 7 16 0 DO DOE-LEAF LOOP DROP ;
Block 2241
( doe: one experiment and the runner.                         doe.4th )
: DOE-HEADER ( -- )
  ." DOE,run,seed,iterations,heat,clock,l8_mode,infer_window,infer_variance" CR ;
: DOE-ONE ( run -- )
  DUP DOE-SEED @ + SEED 200 2000 RANDOM DOE-ITER !
  ['] DOE-LEAF HEAT-OF DOE-H0 ! CLOCK DOE-C0 !
  DOE-ITER @ 0 ?DO DOE-KERNEL LOOP
  DOE-INFER-XT ?DUP IF EXECUTE THEN
  ." DOE," .N ." ," DOE-SEED @ .N ." ," DOE-ITER @ .N
  ." ," ['] DOE-LEAF HEAT-OF DOE-H0 @ - .N ." ," CLOCK DOE-C0 @ - .N
  DOE-L8-XT .OUT DOE-WINDOW-XT .OUT DOE-VARIANCE-XT .OUT CR ;
: EXEC-DOE ( seed n -- )
  SWAP DOE-SEED ! DOE-HEADER 0 ?DO I DOE-ONE LOOP ;
