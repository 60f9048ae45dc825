Block 2066
( Vorn: the superuser bootstrap. ACL-VORN-BOOT opens the superuser      )
( session when the VM holds installed key material, and says so either  )
( way. The identity words are looked up once, when this block loads, so )
( that a system without them still answers.                              )
FIND VORN-CERT-INSTALLED? CONSTANT VORN-CERT-XT
FIND VORN-AUTHENTICATE CONSTANT VORN-AUTH-XT
( VORN-CERT?  -- f   true when key material is installed )
: VORN-CERT? ( -- f ) VORN-CERT-XT ?DUP IF EXECUTE ELSE 0 THEN ;
: ACL-VORN-BOOT ( -- )
  VORN-CERT? IF VORN-AUTH-XT ?DUP IF EXECUTE THEN LOG-INFO" vorn: activated"
  ELSE LOG-INFO" vorn: NOT activated -- no cert installed" THEN ;
ACL-VORN-BOOT
