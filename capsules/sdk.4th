The capsule writer's kit: small words for measuring and reporting that
the workloads and experiments share. Run it with S" sdk.4th" EXEC in
any VM; it only defines words and prints nothing.

Block 2200
( sdk: measuring.                                            sdk.4th )
( HEAT-OF  xt -- n    the execution heat the engine counted for xt  )
: HEAT-OF ( xt -- n ) ENTROPY@ ;
( CLOCK  -- n    this VM's heat clock                               )
: CLOCK ( -- n ) HEARTBEAT-TICKS@ ;
( SUM-BYTES  addr n -- sum    the sum of n bytes from addr          )
: SUM-BYTES ( addr n -- sum )
  0 SWAP 0 ?DO OVER I + C@ + LOOP SWAP DROP ;
( FOUND?  xt|0 -- f    true when a FIND found the word              )
: FOUND? ( xt|0 -- f ) 0<> ;
Block 2201
( sdk: reporting.                                            sdk.4th )
( .U  u base --   u in that base, no blank after it; .N  n --   n   )
( in decimal, no blank after it                                     )
VARIABLE SDK-AT  VARIABLE SDK-BASE
: .U ( u base -- )
  SDK-BASE ! PAD 64 + SDK-AT !
  BEGIN SDK-BASE @ /MOD SWAP DUP 9 > IF 7 + THEN 48 +
    SDK-AT @ 1- DUP SDK-AT ! C! DUP 0= UNTIL
  DROP SDK-AT @ PAD 64 + OVER - TYPE ;
: .N ( n -- ) DUP 0< IF 45 EMIT NEGATE THEN 10 .U ;
( .OK  f --    " ok" when f is true, else " MISMATCH"               )
: .OK ( f -- ) IF ."  ok" ELSE ."  MISMATCH" THEN ;
( .HEAT+  n --    " heat +n"                                        )
: .HEAT+ ( n -- ) ."  heat +" .N ;
( .CLOCK+  n --    ", clock +n"                                     )
: .CLOCK+ ( n -- ) ." , clock +" .N ;
