// Drives Sub and prints what the metaobject recorded.
public class ArchiveMain {
    public static void main(String[] args) {
        Sub s = new Sub();
        Metaobject.mark("sub");
        s.setW(2);
        s.getW();
        s.setV(3);
        Metaobject.dump();
    }
}
