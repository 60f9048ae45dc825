
Block 2440
( workload-4: memory traffic. Moves a 256-byte pattern between two  )
( buffers 1000 times with CMOVE and compares the copy at the end.   )
S" sdk.4th" EXEC
CREATE W4-A 256 ALLOT
CREATE W4-B 256 ALLOT
: W4-PATTERN ( -- ) 256 0 DO I 7 * 255 AND W4-A I + C! LOOP ;
: W4-RUN ( -- )
  W4-PATTERN W4-B 256 0 FILL
  1000 0 DO W4-A W4-B 256 CMOVE LOOP
  ." workload-4: " 1000 256 * .N ."  bytes moved, compare"
  W4-A 256 W4-B 256 COMPARE 0= .OK CR ;
W4-RUN
