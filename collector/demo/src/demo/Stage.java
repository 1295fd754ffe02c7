package demo;

/** An interface without code: the collector leaves it as it is. */
interface Stage {
    int apply(int x);
}
