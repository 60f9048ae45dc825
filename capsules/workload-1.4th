
Block 2410
( workload-1: arithmetic. Sums the squares of 1..2000 in a loop and )
( checks the sum against n(n+1)(2n+1)/6.                            )
S" sdk.4th" EXEC
: W1-SUM ( n -- sum ) 0 SWAP 1+ 1 ?DO I DUP * + LOOP ;
: W1-FORMULA ( n -- sum ) DUP DUP 1+ * SWAP 2 * 1+ * 6 / ;
: W1-RUN ( n -- )
  ." workload-1: sum of squares 1.." DUP .N ."  = "
  DUP W1-SUM DUP .N SWAP W1-FORMULA = .OK CR ;
2000 W1-RUN
