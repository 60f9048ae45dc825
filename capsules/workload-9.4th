A sieve of Eratosthenes over a byte array of 8192 flags; prints the
number of primes below 8192 and checks it (1028).

Block 2490
( workload-9: the primes below 8192.                                )
S" sdk.4th" EXEC
CREATE W9-FLAGS 8192 ALLOT
: W9-STRIKE ( p -- ) DUP DUP * BEGIN DUP 8192 < WHILE 0 OVER W9-FLAGS + C! OVER + REPEAT 2DROP ;
: W9-SIEVE ( -- n )
  W9-FLAGS 8192 1 FILL 0 W9-FLAGS C! 0 W9-FLAGS 1+ C!
  91 2 DO W9-FLAGS I + C@ IF I W9-STRIKE THEN LOOP
  0 8192 0 DO W9-FLAGS I + C@ + LOOP ;
: W9-RUN ( -- )
  ." workload-9: " W9-SIEVE DUP .N ."  primes below 8192" 1028 = .OK CR ;
W9-RUN
