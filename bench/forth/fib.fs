\ Iterative Fibonacci, repeated.
: FIB ( n -- f ) 0 1 ROT 0 DO OVER + SWAP LOOP DROP ;
: FIBS ( n -- sum ) 0 SWAP 0 DO 70 FIB + LOOP ;
1000000 FIBS .
