Calibration: one word called 5000 times from a loop; prints the calls
made, the heat the engine counted for them and the heat clock's move,
the figures the other workloads' heat readings are compared with.

Block 2500
( workload-calib1: calls against counted heat.                      )
S" sdk.4th" EXEC
: WC-STEP ( -- ) ;
: WC-RUN ( -- )
  ['] WC-STEP HEAT-OF CLOCK 5000 0 DO WC-STEP LOOP
  CLOCK SWAP - SWAP ['] WC-STEP HEAT-OF SWAP -
  ." workload-calib1: 5000 calls," .HEAT+ .CLOCK+ CR ;
WC-RUN
