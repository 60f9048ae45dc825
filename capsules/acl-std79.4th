Block 2080
( acl-std79: locks a user VM down to the standard words.      )
( Words that reach past the VM's own memory -- other VMs,     )
( capsules, block devices and their ACLs, the log threshold,  )
( the machine -- are denied, the ACL setters last. The VM's   )
( own ACL-RECHECK keeps a denied word denied; it is pinned    )
( and FENCE keeps FORGET from removing it. USE and STOP stay: )
( they move only the console, which must find its way back.   )
: ACL-RECHECK ( xt -- )
  DUP ACL-ALLOW@ IF 256 SWAP ACL-TTL! ELSE DROP THEN ;
' ACL-RECHECK ACL-PIN
( ACL-DENY  xt --   denies and pins a word; 0 is skipped )
: ACL-DENY ( xt -- )
  ?DUP IF DUP 0 SWAP ACL-ALLOW! ACL-PIN THEN ;
Block 2081
( acl-std79: the denied words; -1 ends the table )
CREATE STD79-DENIED
FIND VM-EXEC , FIND VM-CALL , FIND VM-HEAT , FIND VM-ERROR? ,
FIND SWITCH-MARK-WORK , FIND EXEC , FIND BIRTH ,
FIND CAPSULE-BIRTH , FIND STADIUM-ADMIT , FIND STADIUM-EVICT ,
FIND STADIUM-RES@ , FIND STADIUM-RES-PULL ,
FIND STADIUM-RES-PUSH , FIND STADIUM-HEAT@ ,
FIND STADIUM-HEAT! , FIND STADIUM-WORD-HEAT , FIND BLK-ATTACH ,
FIND BLK-ACL-ALLOW! , FIND BLK-ACL-TTL! ,
FIND BLK-CONFIRM-FORMAT , FIND RELOCATE-BLOCK ,
FIND BLK-ATTACH-ACK , FIND KH-BLK-ATTACH-SEND ,
FIND LOG-LEVEL! , FIND (LOG-APPEND-RAW) , FIND BYE ,
FIND REBOOT , FIND SAVE-SYSTEM , FIND HB-ON , FIND HB-OFF ,
FIND VORN-AUTHENTICATE , FIND ACL-MODE! , FIND ACL-TTL! ,
FIND ACL-INHERIT , FIND ACL-INIT-PRIMITIVES , -1 ,
Block 2082
( ACL-LOCKDOWN-STD79  --   denies the table's words, then    )
( ACL-PIN and ACL-ALLOW! unpinned, since the others need     )
( them, and raises the fence over what is defined so far.    )
: ACL-LOCKDOWN-STD79 ( -- )
  STD79-DENIED BEGIN DUP @ DUP -1 <> WHILE ACL-DENY 8 + REPEAT
  2DROP 0 ['] ACL-PIN ACL-ALLOW! 0 ['] ACL-ALLOW! ACL-ALLOW!
  FENCE LOG-INFO" acl-std79: locked down" ;
