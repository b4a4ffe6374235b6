// Root class shipped in a library archive: read for the hierarchy, never rewritten.
public class LibRoot {
    public Metaobject metaobject = Metaobject.THE;
    public int v;
    public void setV(int q) { v = q; }
}
