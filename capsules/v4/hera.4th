Hera's own words: the owner of the mesh may send her children to
sleep, wake them and kill them. Loaded into Hera alone.

Block 2109
\ Hera: sleep, wake and kill.                   v4:hera.4th
-10 KERNEL-WORD NODE-SLEEP  -11 KERNEL-WORD NODE-WAKE
-12 KERNEL-WORD NODE-KILL
\ PAUSE and RESUME ( id -- ): a node stops and goes on.
: PAUSE  NODE-SLEEP ;
: RESUME  NODE-WAKE ;
\ KILL ( id -- ): the node goes; its port comes back.
: KILL  DUP ROUTE@ >R  DUP NODE-KILL  UNROUTE
   R> DUP 1 > IF GIVE-PORT ELSE DROP THEN ;
\ CHILDREN ( -- ): the ids of this node's children.
: CHILDREN 0 BEGIN (ME) @ OVER NODE-CHILD ?DUP WHILE . 1+
   REPEAT
   DROP ;
