\ The classic byte sieve over 8190 flags, repeated. The flags live past the
\ last definition, in free dictionary space, so no allocation word is needed.
VARIABLE FLAGS-AT
8190 CONSTANT SIZE
: PRIMES ( -- count )
  FLAGS-AT @ SIZE 1 FILL
  0 SIZE 0 DO
    FLAGS-AT @ I + C@ IF
      I 2* 3 + DUP I +
      BEGIN DUP SIZE < WHILE 0 OVER FLAGS-AT @ + C! OVER + REPEAT
      DROP DROP 1+
    THEN
  LOOP ;
: SIEVE ( n -- count ) 0 SWAP 0 DO DROP PRIMES LOOP ;
CREATE FLAGS
FLAGS 64 + FLAGS-AT !
900 SIEVE .
