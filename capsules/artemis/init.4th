Block 2100
( Artemis keeps the storage: Hera asks it to attach the USB drives she finds. )
( HERA-BLK-ATTACH-REQ  dev --  attaches the drive record dev to the block )
( space and answers Hera with the outcome through kernel-Zedaru. )
: HERA-BLK-ATTACH-REQ ( dev -- ) DUP BLK-ATTACH KH-BLK-ATTACH-SEND DROP ;
