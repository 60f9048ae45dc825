The display's text words over TTF-TEXT: JetBrains Mono from the font
capsule, drawn anywhere on the framebuffer at a chosen size and colour,
and the screen terminal's history. Run it with S" font.4th" EXEC; it
defines the words and prints one line.

Block 2210
( font: TrueType text and the terminal's history.           font.4th )
VARIABLE FONT-SIZE  20 FONT-SIZE !
VARIABLE FONT-COLOUR  16777215 FONT-COLOUR !
( SIZE!  n --   glyph height in pixels, kept in 1..64                )
: SIZE! ( n -- ) 1 MAX 64 MIN FONT-SIZE ! ;
( COLOUR!  rgb --   0xRRGGBB                                         )
: COLOUR! ( rgb -- ) FONT-COLOUR ! ;
( TEXT-AT  addr n x y --   pen at x, baseline y pixels above the     )
( bottom edge of the screen                                          )
: TEXT-AT ( addr n x y -- ) FONT-SIZE @ FONT-COLOUR @ TTF-TEXT ;
( LINE-HEIGHT  -- n   the baseline distance of the current size      )
: LINE-HEIGHT ( -- n ) FONT-SIZE @ 5 4 */ ;
( HISTORY-BACK  n --   HISTORY-FWD  n --   the terminal's view       )
: HISTORY-BACK ( n -- ) SCROLL-BACK ;
: HISTORY-FWD ( n -- ) SCROLL-FWD ;
: FONT-READY ( -- ) ." font: TrueType text ready, size " FONT-SIZE @ . CR ;
FONT-READY
