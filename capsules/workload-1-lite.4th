The small workload-1: the sum of the squares of 1..200, checked
against the closed form. Prints what it summed.

Block 2415
( workload-1-lite: sum of squares 1..200, checked.                  )
S" sdk.4th" EXEC
: W1L-SUM ( n -- sum ) 0 SWAP 1+ 1 ?DO I DUP * + LOOP ;
: W1L-FORMULA ( n -- sum ) DUP DUP 1+ * SWAP 2 * 1+ * 6 / ;
: W1L-RUN ( n -- )
  ." workload-1-lite: sum of squares 1.." DUP .N ."  = "
  DUP W1L-SUM DUP .N SWAP W1L-FORMULA = .OK CR ;
200 W1L-RUN
