Block 2110
( Zizode keeps the screen: of all VMs it alone has PLOT, FB-WIDTH and FB-HEIGHT. )
