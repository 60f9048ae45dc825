Block 2072
( lib: small helpers for Hera's console.                                )
( ACL.  xt --   prints a word's ACL fields on one line                  )
: ACL. ( xt -- )
  ." mode " DUP ACL-MODE@ . ." ttl " DUP ACL-TTL@ . ." allow " DUP ACL-ALLOW@ .
  ." pinned " ACL-PINNED? . CR ;
( LOG-TAIL  --   the 16 newest records of the log ring )
: LOG-TAIL ( -- ) 16 LOG-SHOW ;
( LOG-NOTE  addr len --   a WARN record of this VM in the log ring )
: LOG-NOTE ( addr len -- ) 1 0 2SWAP (LOG-APPEND-RAW) ;
