// The root under which the whole-program test re-parents every class of a real program.
public class CountedRoot {
    public Metaobject metaobject = Metaobject.THE;
}
