Block 2100
( Artemis keeps the log and the storage. Every VM's printed log lines   )
( reach Artemis as kernel-Zedaru messages, which the kernel appends to  )
( the log ring in the fence pages of the system disk; Hera asks Artemis )
( to attach the USB drives she finds.                                   )
( HERA-BLK-ATTACH-REQ  dev --  attaches the drive record dev to the block )
( space and answers Hera with the outcome through kernel-Zedaru. )
: HERA-BLK-ATTACH-REQ ( dev -- ) DUP BLK-ATTACH KH-BLK-ATTACH-SEND DROP ;
Block 2101
( The log keeper's words. LOG-APPEND  level ts addr len --  writes one   )
( record straight into the ring under Artemis's name; LOG-KEEP  addr    )
( len --  keeps a note of Artemis's own at INFO.                        )
: LOG-APPEND ( level ts addr len -- ) (LOG-APPEND-RAW) ;
: LOG-KEEP ( addr len -- ) LOG-INFO 0 2SWAP LOG-APPEND ;
