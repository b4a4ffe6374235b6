// Not listed: not controlled.
package app.other;

public class Plain {
    protected int n;
    public void setN(int v) { n = v; }
}
