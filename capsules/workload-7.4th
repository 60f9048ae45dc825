Skewed heat: one word called 1000 times, another 10 times; prints the
heat each gained and the three hottest words of the VM.

Block 2470
( workload-7: a hot and a cold word, then TOP-WORDS.                )
S" sdk.4th" EXEC
: W7-HOT ( -- ) ;
: W7-COLD ( -- ) ;
: W7-CALLS ( -- ) 1000 0 DO W7-HOT LOOP 10 0 DO W7-COLD LOOP ;
: W7-RUN ( -- )
  ['] W7-HOT HEAT-OF ['] W7-COLD HEAT-OF W7-CALLS
  ['] W7-COLD HEAT-OF SWAP - SWAP ['] W7-HOT HEAT-OF SWAP -
  ." workload-7: hot +" .N ."  cold +" .N CR 3 TOP-WORDS ;
W7-RUN
