package quorrel.tolofront.nativeinterface;

/** One touch sample, filled by {@link ZELKUSBDeviceTouch#getTouchReport}. */
public class TouchReport {
    /** Report id, 0..255. */
    public int reportId;
    /** X in the panel's range, 0..65535. */
    public int x;
    /** Y in the panel's range, 0..65535. */
    public int y;
    /** The panel's down/up state byte, 0..255, as the panel sent it. */
    public int downUp;
}
