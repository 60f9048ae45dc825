The access policy: what a word's mode means and how long it may run
before it is checked again. Included by "v4:init.4th".

Block 2169
\ ACL: the policy.                                 v4:ACL.4th
1 CONSTANT ACL-STRICT-MODE  0 CONSTANT ACL-TTL-MODE-VAL
256 CONSTANT ACL-BASE-TTL   65535 CONSTANT ACL-MAX-TTL
\ ACL-STRICT and ACL-TTL-MODE ( xt -- ): set a word's mode.
: ACL-STRICT  ACL-STRICT-MODE SWAP ACL-MODE! ;
: ACL-TTL-MODE  ACL-TTL-MODE-VAL SWAP ACL-MODE! ;
\ ACL-TTL-COMPUTE ( xt -- ttl ): the hotter, the longer.
: ACL-TTL-COMPUTE ACL-HEAT@ 4 / ACL-BASE-TTL + ACL-MAX-TTL MIN
   ;
\ ACL-RECHECK ( xt -- ): a strict word is checked at every use.
: ACL-RECHECK  DUP ACL-PINNED? IF DROP EXIT THEN
   DUP ACL-MODE@ ACL-STRICT-MODE = IF -1 OVER ACL-ALLOW!
     0 SWAP ACL-TTL! EXIT THEN
   DUP ACL-TTL-COMPUTE OVER ACL-TTL!  -1 SWAP ACL-ALLOW! ;
\ ACL-BOOT: the policy takes over.
-->
Block 2170
: ACL-BOOT  ACL-INIT-PRIMITIVES
   ['] BYE DUP ACL-STRICT ACL-PIN
   ['] ACL-RECHECK ACL-PIN  ['] ACL-INIT-PRIMITIVES ACL-PIN
   ['] ACL-RECHECK (ACL-POLICY) !  LOG-INFO" ACL: active" ;
' ACL-BOOT ACL-PIN
