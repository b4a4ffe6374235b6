// Root of a controlled hierarchy: it declares the metaobject field.
public class Root {
    public Metaobject metaobject = Metaobject.THE;
    int x;
    transient int scratch;
    long big;
    private int secret;

    public int getX() { return x; }
    public void setX(int v) { x = v; }
    public void touch(int v) { scratch = v; }
    public int sign(int v) {
        if (v > 0) return 1;
        if (v < 0) return -1;
        return 0;
    }
    public void setOther(Root other) { other.setX(5); }
    public int peek(Root other) { return other.x; }
    public void poke(Root other, int v) { other.x = v; }
    public long peekLong(Root other) { return other.big; }
    public void pokeLong(Root other, long v) { other.big = v; }
    public void fail(int v) {
        x = v;
        throw new IllegalStateException("fail");
    }
    public int failRead() {
        if (x >= 0) throw new IllegalStateException("failRead");
        return x;
    }
    public void marked() { Metaobject.mutator(); }
    public void modified() { Metaobject.modify(); }
    public int loop(int n) {
        int s = 0;
        for (int i = 0; i < n; i++) s += i;
        return s;
    }
    public String table(int k) {
        switch (k) {
            case 1: return "one";
            case 2: return "two";
            case 3: return "three";
            default: return "many";
        }
    }
    public String lookup(int k) {
        switch (k) {
            case 10: return "ten";
            case 1000: return "thousand";
        }
        return "other";
    }
    public long sum(long n) {
        long s = 0;
        while (n > 0) { s += n; n--; }
        return s;
    }
    public int guarded(int v) {
        synchronized (this) {
            try {
                if (v == 0) throw new IllegalStateException("zero");
                x = v;
            } catch (IllegalStateException e) {
                return -1;
            } finally {
                scratch = 1;
            }
        }
        return x;
    }
    public int getSecret() { return secret; }
}
