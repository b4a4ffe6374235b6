// Controlled through the root class in the archive.
public class Sub extends LibRoot {
    public int w;
    public void setW(int q) { w = q; }
    public int getW() { return w + LibHelper.one(); }
}
