Turtle graphics on the framebuffer. The turtle has a position, a
heading in degrees (0 east, 90 up) and a pen; FORWARD moves it one
pixel a step and, with the pen down, plots each step with PLOT. PLOT
is Zizode's alone: in Zizode (S" Zizode" USE, then S" turtle.4th"
EXEC) TURTLE-DEMO draws a square and a star; in any other VM the
turtle moves but draws nothing, and says so.

Block 2230
( turtle: state.                                          turtle.4th )
FIND PLOT CONSTANT T-PLOT-XT
VARIABLE TX  VARIABLE TY        ( position, Q48.16 pixels           )
VARIABLE THEADING  VARIABLE TPEN  VARIABLE TCOLOUR
VARIABLE TDOTS                  ( points plotted since TURTLE-RESET )
VARIABLE TSTEPS                 ( steps taken since TURTLE-RESET    )
: TURTLE-RESET ( -- ) 0 TDOTS ! 0 TSTEPS ! ;
: GO ( x y -- ) 65536 * TY ! 65536 * TX ! ;
: PENUP ( -- ) 0 TPEN ! ;   : PENDOWN ( -- ) 1 TPEN ! ;
: PEN-COLOUR ( rgb -- ) TCOLOUR ! ;
: HEADING ( deg -- ) 360 MOD 360 + 360 MOD THEADING ! ;
: RIGHT ( deg -- ) NEGATE THEADING @ + HEADING ;
: LEFT ( deg -- ) THEADING @ + HEADING ;
Block 2231
( turtle: moving and drawing.                             turtle.4th )
( RADIANS  -- q   the heading in radians, Q48.16 (pi = 205887)      )
: RADIANS ( -- q ) THEADING @ 205887 180 */ ;
: PIXEL ( q -- n ) 32768 + 65536 / ;
: DOT ( -- )
  TPEN @ IF T-PLOT-XT IF
    TX @ PIXEL TY @ PIXEL TCOLOUR @ T-PLOT-XT EXECUTE 1 TDOTS +!
  THEN THEN ;
: STEP ( -- )
  RADIANS DUP Q.COS TX +! Q.SIN NEGATE TY +! 1 TSTEPS +! DOT ;
: FORWARD ( n -- ) 0 ?DO STEP LOOP ;
Block 2232
( turtle: the demonstration.                              turtle.4th )
: SQUARE ( n -- ) 4 0 DO DUP FORWARD 90 LEFT LOOP DROP ;
: STAR ( n -- ) 5 0 DO DUP FORWARD 144 LEFT LOOP DROP ;
: TURTLE-REPORT ( -- )
  T-PLOT-XT IF ." turtle: drew " TDOTS @ . ." points in "
  ELSE ." turtle: no PLOT in this VM, drew nothing in " THEN
  TSTEPS @ . ." steps" CR ;
: TURTLE-DEMO ( -- )
  TURTLE-RESET 16711935 PEN-COLOUR PENDOWN
  480 520 GO 0 HEADING 120 SQUARE
  620 500 GO 0 HEADING 150 STAR TURTLE-REPORT ;
: TURTLE-HELLO ( -- )
  T-PLOT-XT IF ." turtle: ready, PLOT found" ELSE
  ." turtle: no PLOT in this VM, the turtle moves without drawing" THEN CR ;
0 HEADING PENDOWN 16777215 PEN-COLOUR TURTLE-RESET TURTLE-HELLO
