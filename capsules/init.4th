Block 2057
( Mama: Hera's personality, run once by the Mama birth at start-up.      )
( Its blocks live in the RAM drive and are cleared again once they ran.  )
( The access policy (which also runs the superuser bootstrap), the block )
( policy and the library join Hera here.                                 )
S" ACL.4th" EXEC
S" block-acl.4th" EXEC
S" lib.4th" EXEC
