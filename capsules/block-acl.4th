Block 2070
( block-acl: Hera's words over the ACL fields that every disk block's   )
( metadata carries. Blocks in memory have none: they read as denied and )
( keep nothing written to them.                                         )
( BLK-DENY  lbn --   BLK-ALLOW  lbn --   BLK-ALLOWED?  lbn -- f )
: BLK-DENY ( lbn -- ) 0 SWAP BLK-ACL-ALLOW! ;
: BLK-ALLOW ( lbn -- ) 1 SWAP BLK-ACL-ALLOW! ;
: BLK-ALLOWED? ( lbn -- f ) BLK-ACL-ALLOW@ 0<> ;
( BLK-TTL  lbn -- ttl   BLK-TTL!  ttl lbn -- )
: BLK-TTL ( lbn -- ttl ) BLK-ACL-TTL@ ;
: BLK-TTL! ( ttl lbn -- ) BLK-ACL-TTL! ;
