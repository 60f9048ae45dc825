\ Bubble sort of 1000 cells in descending order, repeated.
VARIABLE ARR-AT
1000 CONSTANT N
: ARR ( i -- addr ) CELLS ARR-AT @ + ;
: FILL-ARR N 0 DO N I - I ARR ! LOOP ;
: BUBBLE
  N 1 DO
    N I - 0 DO
      I ARR @ I 1+ ARR @ > IF I ARR @ I 1+ ARR @ I ARR ! I 1+ ARR ! THEN
    LOOP
  LOOP ;
: SORTS ( n -- ) 0 DO FILL-ARR BUBBLE LOOP 0 ARR @ . N 1- ARR @ . ;
CREATE ARRAY
ARRAY 64 + ARR-AT !
10 SORTS
