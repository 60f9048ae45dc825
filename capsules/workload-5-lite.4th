The small workload-5: Fibonacci numbers by iteration, fib(40) checked
against its known value.

Block 2455
( workload-5-lite: fib(40) by iteration, checked.                   )
S" sdk.4th" EXEC
: W5L-FIB ( n -- f ) 0 1 ROT 0 ?DO SWAP OVER + LOOP DROP ;
: W5L-RUN ( -- )
  ." workload-5-lite: fib(40) = " 40 W5L-FIB DUP .N 102334155 = .OK CR ;
W5L-RUN
