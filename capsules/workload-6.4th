Nested calls: a binary tree of colon words twelve deep, whose root
calls the leaf word 4096 times; prints the heat the leaf gained.

Block 2460
( workload-6: nested calls, 2^12 leaf calls from 12 levels.         )
S" sdk.4th" EXEC
: W6-L ( -- ) ;
: W6-1 W6-L W6-L ;  : W6-2 W6-1 W6-1 ;  : W6-3 W6-2 W6-2 ;
: W6-4 W6-3 W6-3 ;  : W6-5 W6-4 W6-4 ;  : W6-6 W6-5 W6-5 ;
: W6-7 W6-6 W6-6 ;  : W6-8 W6-7 W6-7 ;  : W6-9 W6-8 W6-8 ;
: W6-10 W6-9 W6-9 ;  : W6-11 W6-10 W6-10 ;  : W6-12 W6-11 W6-11 ;
: W6-RUN ( -- )
  ['] W6-L HEAT-OF W6-12 ['] W6-L HEAT-OF SWAP -
  ." workload-6: 4096 nested calls, depth 12," .HEAT+ CR ;
W6-RUN
