package quorrel.tolofront.common;

/**
 * The RLE32 reference on the Java side: how long the library's RLE32 form of a frame is, so that
 * the demo and the self-test can tell what a display should receive. Allocates nothing.
 */
public final class Rle32 {
    private static final int MAX_LITERAL = 128;
    private static final int MAX_RUN = 130;
    private static final int MIN_RUN = 3;

    private Rle32() {}

    /**
     * Length in words of the RLE32 form of {@code w[0..n)}: runs of 3 to 130 equal words take 2
     * words, literals of 1 to 128 words one more than their length, and a literal ends before the
     * first place where 3 equal words begin.
     */
    public static int encodedWords(int[] w, int n) {
        int out = 0;
        int i = 0;
        while (i < n) {
            int run = 1;
            while (i + run < n && run < MAX_RUN && w[i + run] == w[i]) {
                run++;
            }
            if (run >= MIN_RUN) {
                out += 2;
                i += run;
                continue;
            }
            int k = 0;
            int j = i;
            while (k < MAX_LITERAL) {
                if (j == n - 1) {
                    k++;
                    break;
                }
                if (j + 2 < n && w[j + 1] == w[j] && w[j + 2] == w[j]) {
                    break;
                }
                k++;
                j++;
            }
            out += 1 + k;
            i += k;
        }
        return out;
    }
}
