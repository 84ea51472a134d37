/* The baseline of start_bench: a C program that does nothing, built with
   the same compiler, so its time is the machine's cost of starting a
   dynamically linked process. */
int main(void) { return 0; }
