Block 2060
( ACL policy: what a word's ACL mode means and when a word may run.     )
( Hera runs it at start-up from init.4th. The interpreter counts a      )
( word's TTL down on every execution; at 0 it asks ACL-RECHECK, which   )
( sets the word's TTL and allow flag again. Mode 1 (strict) words are   )
( checked on every execution, others after a TTL that grows with heat.  )
1 CONSTANT ACL-STRICT-MODE
0 CONSTANT ACL-TTL-MODE-VAL
256 CONSTANT ACL-BASE-TTL
65535 CONSTANT ACL-MAX-TTL
( ACL-STRICT  xt --   mode 1 unless the word is pinned )
: ACL-STRICT ( xt -- ) DUP ACL-PINNED? IF DROP ELSE ACL-STRICT-MODE SWAP ACL-MODE! THEN ;
( ACL-TTL-MODE  xt --   mode 0 unless the word is pinned )
: ACL-TTL-MODE ( xt -- ) DUP ACL-PINNED? IF DROP ELSE ACL-TTL-MODE-VAL SWAP ACL-MODE! THEN ;
( ACL-TTL-COMPUTE  xt -- ttl   heat / 4 + 256, at most 65535 )
: ACL-TTL-COMPUTE ( xt -- ttl ) ACL-HEAT@ 4 / ACL-BASE-TTL + ACL-MAX-TTL MIN ;
Block 2061
( ACL-RECHECK  xt --   leaves a pinned word alone; a strict word is     )
( allowed with TTL 0, so every execution checks it again; any other     )
( word is allowed for its computed TTL. This policy never denies: a     )
( word is denied only when something stores allow 0 in it.              )
: ACL-RECHECK ( xt -- )
  DUP ACL-PINNED? IF DROP ELSE
  DUP ACL-MODE@ ACL-STRICT-MODE = IF 0 ELSE DUP ACL-TTL-COMPUTE THEN OVER ACL-TTL!
  1 SWAP ACL-ALLOW! THEN ;
( ZEDARU-CHANNEL-OPEN?  req-hi req-lo -- f   Hera opens channels to all )
: ZEDARU-CHANNEL-OPEN? ( req-hi req-lo -- f ) 2DROP 1 ;
Block 2062
( ACL-BOOT: every unpinned word starts over; EXEC and BYE become strict )
( and pinned, the policy pins itself, and the start is logged.          )
: ACL-BOOT ( -- )
  ACL-INIT-PRIMITIVES
  ['] EXEC ACL-STRICT ['] EXEC ACL-PIN ['] BYE ACL-STRICT ['] BYE ACL-PIN
  ['] ACL-RECHECK ACL-PIN ['] ACL-INIT-PRIMITIVES ACL-PIN
  LOG-INFO" ACL: active" ;
' ACL-BOOT ACL-PIN
ACL-BOOT
S" vorn.4th" EXEC
