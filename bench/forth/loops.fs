\ Nested counted loops with an accumulator.
: INNER ( -- n ) 0 1000 0 DO I + LOOP ;
: NESTED ( n -- sum ) 0 SWAP 0 DO INNER + LOOP ;
60000 NESTED .
