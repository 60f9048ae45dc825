The experiment for several users sharing one VM: three users, each with
a seed of their own, take turns running one experiment of doe.4th
each, so that the rows show how one user's work heats the words the
next one finds. The users are seeded sessions inside this VM, not VMs
of their own.

Block 2250
( multiuser-doe: three seeded users in turn.        multiuser-doe.4th )
S" doe.4th" EXEC
: MULTIUSER-DOE ( users -- )
  DUP 1+ 1 ?DO I 1000 * 1 EXEC-DOE LOOP
  ." multiuser-doe: " .N ."  users, one experiment each" CR ;
3 MULTIUSER-DOE
