Block 2057
( Mama: Hera's personality, run once by the Mama birth at start-up.      )
( Its blocks live in the RAM drive and are cleared again once they ran.  )
( The access policy, the block policy and the library join this block by )
( EXEC as soon as their capsules are part of the image.                  )
