Block traffic through the RAM drive: eight scratch blocks written,
saved and read back.
Scratch blocks: 2900..2907

Block 2430
( workload-3: block traffic. Fills the eight scratch blocks         )
( 2900..2907 of the RAM drive with a pattern of their own, saves    )
( them, reads each back and checks its byte sum.                    )
S" sdk.4th" EXEC
: W3-BYTE ( lbn -- c ) 255 AND ;
: W3-FILL ( lbn -- ) DUP BLOCK 1024 ROT W3-BYTE FILL UPDATE ;
: W3-GOOD? ( lbn -- f ) DUP BLOCK 1024 SUM-BYTES SWAP W3-BYTE 1024 * = ;
: W3-RUN ( -- )
  2908 2900 DO I W3-FILL LOOP SAVE-BUFFERS
  0 2908 2900 DO I W3-GOOD? 1 AND + LOOP
  ." workload-3: 8 blocks written, " DUP .N ."  of 8 read back"
  8 = .OK ."  (8192 bytes each way)" CR ;
W3-RUN
