A demonstration of the font words: four lines of text in JetBrains
Mono at four sizes and colours, drawn near the bottom of the screen.
It says what it sent to TTF-TEXT; without a framebuffer nothing shows.

Block 2215
( user-font-demo: four lines at four sizes.       user-font-demo.4th )
S" font.4th" EXEC
: UFD-LINE ( addr n y size rgb -- ) COLOUR! SIZE! 16 SWAP TEXT-AT ;
: UFD-RUN ( -- )
  S" JetBrains Mono at 16 pixels" 40 16 11184810 UFD-LINE
  S" at 24 pixels, in green" 70 24 5635925 UFD-LINE
  S" at 32 pixels, in gold" 110 32 16766720 UFD-LINE
  S" Quillmoth 48" 170 48 16777215 UFD-LINE
  20 SIZE! 16777215 COLOUR!
  ." user-font-demo: 4 lines sent to TTF-TEXT (sizes 16 24 32 48)" CR ;
UFD-RUN
