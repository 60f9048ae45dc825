workload-5: the empty workload. This capsule carries no block header on
purpose, so running it (CAPSULE-RUN, EXEC or a birth) loads and runs
nothing at all: what it shows is the cost of a run itself, and its
PARITY:RUN line carries equal dictionary hashes before and after.
workload-5-lite.4th is the runnable workload of this number.
