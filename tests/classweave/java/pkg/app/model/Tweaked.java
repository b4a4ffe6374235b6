// Listed, but its base class is not: it stays uncontrolled.
package app.model;

public class Tweaked extends app.other.Plain {
    public int twice() { return 2 * n; }
}
