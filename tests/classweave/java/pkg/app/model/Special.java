// Listed, but its base class is not: it stays uncontrolled.
package app.model;

public class Special extends app.other.Plain {
    public int twice() { return 2 * n; }
}
