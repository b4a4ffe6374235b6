// A controlled class by inheritance; overrides a getter and can fail in its constructor.
public class Kid extends Root {
    public Kid() {}
    public Kid(boolean boom) {
        if (boom) throw new IllegalArgumentException("boom");
    }
    @Override public int getX() { return super.getX() + 1; }
}
