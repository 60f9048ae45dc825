A campaign of experiments: EXEC-DOE of doe.4th over two seeds with two
runs each, four CSV rows in all, followed by one summary line.

Block 2245
( doe-campaign: two seeds, two runs each.            doe-campaign.4th )
S" doe.4th" EXEC
: DOE-CAMPAIGN ( -- )
  1 2 EXEC-DOE 2 2 EXEC-DOE
  ." doe-campaign: 4 experiments, seeds 1 and 2, 2 runs each" CR ;
DOE-CAMPAIGN
