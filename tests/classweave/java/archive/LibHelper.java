// A second class of the library archive.
public class LibHelper {
    public static int one() { return 1; }
}
