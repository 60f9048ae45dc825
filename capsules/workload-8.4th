Random draws: 1000 numbers in 0..9 from the generator seeded with
12345, counted into ten bins; prints the bins and their total.

Block 2480
( workload-8: a histogram of RANDOM.                                )
S" sdk.4th" EXEC
CREATE W8-BINS 10 CELLS ALLOT
: W8-BIN ( i -- addr ) CELLS W8-BINS + ;
: W8-RUN ( -- )
  10 0 DO 0 I W8-BIN ! LOOP 12345 SEED
  1000 0 DO 0 9 RANDOM W8-BIN 1 SWAP +! LOOP
  ." workload-8: 1000 draws in 10 bins:"
  0 10 0 DO I W8-BIN @ DUP SPACE .N + LOOP
  ."  total " DUP .N 1000 = .OK CR ;
W8-RUN
