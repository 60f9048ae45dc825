
Block 2400
( workload-0: the bare loop. An empty counted loop of 100000        )
( iterations around one word; prints the heat that word gained and  )
( how far this VM's heat clock moved meanwhile.                     )
S" sdk.4th" EXEC
: W0-STEP ( -- ) ;
: W0-LOOP ( n -- ) 0 ?DO W0-STEP LOOP ;
: W0-RUN ( -- )
  ['] W0-STEP HEAT-OF CLOCK 100000 W0-LOOP
  CLOCK SWAP - SWAP ['] W0-STEP HEAT-OF SWAP -
  ." workload-0: 100000 loop iterations," .HEAT+ .CLOCK+ CR ;
W0-RUN
